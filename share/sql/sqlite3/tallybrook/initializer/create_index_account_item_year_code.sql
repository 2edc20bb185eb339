CREATE INDEX IF NOT EXISTS account_item_year_code ON account_item (year, code, id, name, category)
