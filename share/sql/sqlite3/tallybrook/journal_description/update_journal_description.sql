UPDATE journal_description
SET year = ?1, rank = ?2, name = ?3, classify = ?4, color = ?5
WHERE id = ?6
