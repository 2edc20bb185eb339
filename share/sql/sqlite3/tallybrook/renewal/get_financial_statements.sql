SELECT id, journal_closed_id, year, financial_category, account_code, account_name, money, created_at
FROM financial_statement
WHERE year = ?1
ORDER BY id
