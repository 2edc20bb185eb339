CREATE TABLE financial_statement (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    journal_closed_id INTEGER NOT NULL,
    year INTEGER NOT NULL,
    financial_category INTEGER NOT NULL,
    account_code INTEGER NOT NULL,
    account_name TEXT NOT NULL,
    money INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
)
