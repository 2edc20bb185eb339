DELETE FROM financial_statement
WHERE journal_closed_id IN (SELECT id FROM journal_closed WHERE year = ?1)
