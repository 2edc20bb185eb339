INSERT INTO general_ledger (journal_closed_id, date, account_code, account_name, account_category,
    corresponed_account_code, corresponed_account_name, corresponed_account_category,
    journal_description, debit_money, credit_money, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, datetime('now', 'localtime'))
