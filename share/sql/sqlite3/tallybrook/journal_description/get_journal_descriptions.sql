SELECT id, prev_id, year, rank, name, classify, color
FROM journal_description
WHERE CAST(year AS TEXT) = ?1
ORDER BY rank, id
