SELECT id, year, code, name, category, color
FROM account_item
WHERE year = ?1
ORDER BY code, id
