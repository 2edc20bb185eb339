INSERT INTO journal (date, debit_account_code, debit_money, credit_account_code, credit_money,
    journal_description_id, journal_description, valid, always_on)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
