CREATE INDEX IF NOT EXISTS general_ledger_created_at ON general_ledger (created_at)
