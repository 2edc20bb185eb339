UPDATE account_item
SET year = ?1, code = ?2, name = ?3, category = ?4, color = ?5
WHERE id = ?6
