CREATE INDEX IF NOT EXISTS journal_closed_year_text ON journal_closed (CAST(year AS TEXT))
