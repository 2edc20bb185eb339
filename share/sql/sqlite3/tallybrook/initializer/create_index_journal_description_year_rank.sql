CREATE INDEX IF NOT EXISTS journal_description_year_rank ON journal_description (year, rank)
