CREATE INDEX IF NOT EXISTS journal_date ON journal (date)
