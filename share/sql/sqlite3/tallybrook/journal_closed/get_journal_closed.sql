SELECT id, year, closed_off, created_at
FROM journal_closed
WHERE CAST(year AS TEXT) = ?1
ORDER BY id
