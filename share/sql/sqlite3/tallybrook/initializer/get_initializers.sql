SELECT id, table_name, created_at FROM initializer ORDER BY id
