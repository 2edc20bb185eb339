CREATE INDEX IF NOT EXISTS general_ledger_closing_text ON general_ledger (CAST(journal_closed_id AS TEXT), date)
