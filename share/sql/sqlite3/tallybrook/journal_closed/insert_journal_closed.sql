INSERT INTO journal_closed (year, closed_off, created_at)
VALUES (?1, ?2, datetime('now', 'localtime'))
