CREATE INDEX IF NOT EXISTS journal_year ON journal (substr(date, 1, 4), date)
