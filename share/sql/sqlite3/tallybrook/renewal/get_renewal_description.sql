SELECT id, prev_id, year, rank, name, classify, color
FROM journal_description
WHERE year = ?1
ORDER BY rank, id DESC
