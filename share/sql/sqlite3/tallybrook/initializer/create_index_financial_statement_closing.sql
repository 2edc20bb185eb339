CREATE INDEX IF NOT EXISTS financial_statement_closing ON financial_statement (journal_closed_id)
