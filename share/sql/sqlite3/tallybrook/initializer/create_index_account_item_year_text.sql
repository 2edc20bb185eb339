CREATE INDEX IF NOT EXISTS account_item_year_text ON account_item (CAST(year AS TEXT), code, id, year, name, category, color)
