INSERT INTO initializer (table_name) VALUES (?1)
