CREATE INDEX IF NOT EXISTS general_ledger_closing ON general_ledger (journal_closed_id)
