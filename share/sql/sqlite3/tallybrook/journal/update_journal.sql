UPDATE journal
SET date = ?1, debit_account_code = ?2, debit_money = ?3, credit_account_code = ?4, credit_money = ?5,
    journal_description_id = ?6, journal_description = ?7, valid = ?8, always_on = ?9,
    updated_at = datetime('now', 'localtime')
WHERE id = ?10
