WITH item AS MATERIALIZED (
    SELECT code, name, category, min(id) AS id
    FROM account_item
    WHERE year = CAST(?1 AS INTEGER)
    GROUP BY code)
SELECT
    j.id AS id,
    j.date AS date,
    j.debit_account_code AS debit_account_code,
    COALESCE(debit.name, '') AS debit_account_name,
    COALESCE(debit.category, 0) AS debit_account_category,
    j.debit_money AS debit_money,
    j.credit_account_code AS credit_account_code,
    COALESCE(credit.name, '') AS credit_account_name,
    COALESCE(credit.category, 0) AS credit_account_category,
    j.credit_money AS credit_money,
    j.journal_description_id AS journal_description_id,
    COALESCE(description.name, '') AS journal_description_name,
    COALESCE(description.classify, '') AS journal_description_classify,
    j.journal_description AS journal_description,
    j.valid AS valid,
    j.always_on AS always_on,
    j.updated_at AS updated_at
FROM journal AS j
LEFT JOIN item AS debit ON debit.code = j.debit_account_code
LEFT JOIN item AS credit ON credit.code = j.credit_account_code
LEFT JOIN journal_description AS description ON description.id = j.journal_description_id
WHERE substr(j.date, 1, 4) = ?1
ORDER BY j.date, j.id
