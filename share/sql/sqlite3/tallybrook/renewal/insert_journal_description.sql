INSERT INTO journal_description (prev_id, year, rank, name, classify, color)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
