CREATE INDEX IF NOT EXISTS journal_description_year_text ON journal_description (CAST(year AS TEXT), rank)
