CREATE INDEX IF NOT EXISTS journal_closed_year ON journal_closed (year)
