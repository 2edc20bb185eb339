SELECT id, year, code, name, category, color
FROM account_item
WHERE CAST(year AS TEXT) = ?1
ORDER BY code, id
