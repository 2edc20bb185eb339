INSERT INTO account_item (year, code, name, category, color)
VALUES (?1, ?2, ?3, ?4, ?5)
