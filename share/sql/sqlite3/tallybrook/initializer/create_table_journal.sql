CREATE TABLE journal (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date TEXT NOT NULL,
    debit_account_code INTEGER NOT NULL,
    debit_money INTEGER NOT NULL,
    credit_account_code INTEGER NOT NULL,
    credit_money INTEGER NOT NULL,
    journal_description_id INTEGER NOT NULL,
    journal_description TEXT NOT NULL,
    valid INTEGER NOT NULL,
    always_on INTEGER NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
)
