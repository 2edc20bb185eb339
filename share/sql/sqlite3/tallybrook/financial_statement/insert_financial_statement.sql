INSERT INTO financial_statement (journal_closed_id, year, financial_category, account_code, account_name, money,
    created_at)
VALUES (?1, (SELECT year FROM journal_closed WHERE id = ?1), ?2, ?3, ?4, ?5, datetime('now', 'localtime'))
