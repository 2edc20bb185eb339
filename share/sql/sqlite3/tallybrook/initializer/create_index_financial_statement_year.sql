CREATE INDEX IF NOT EXISTS financial_statement_year ON financial_statement (year)
