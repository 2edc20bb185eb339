CREATE TABLE general_ledger (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    journal_closed_id INTEGER NOT NULL,
    date TEXT NOT NULL,
    account_code INTEGER NOT NULL,
    account_name TEXT NOT NULL,
    account_category INTEGER NOT NULL,
    corresponed_account_code INTEGER NOT NULL,
    corresponed_account_name TEXT NOT NULL,
    corresponed_account_category INTEGER NOT NULL,
    journal_description TEXT NOT NULL,
    debit_money INTEGER NOT NULL,
    credit_money INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
)
