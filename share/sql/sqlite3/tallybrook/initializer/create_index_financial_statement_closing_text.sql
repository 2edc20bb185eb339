CREATE INDEX IF NOT EXISTS financial_statement_closing_text ON financial_statement (CAST(journal_closed_id AS TEXT))
