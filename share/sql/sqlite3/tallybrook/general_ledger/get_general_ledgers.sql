SELECT id, journal_closed_id, date, account_code, account_name, account_category,
    corresponed_account_code, corresponed_account_name, corresponed_account_category,
    journal_description, debit_money, credit_money, created_at
FROM general_ledger
WHERE CAST(journal_closed_id AS TEXT) = ?1
ORDER BY date, id
