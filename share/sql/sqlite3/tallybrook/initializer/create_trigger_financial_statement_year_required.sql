CREATE TRIGGER IF NOT EXISTS financial_statement_year_required
BEFORE INSERT ON financial_statement
WHEN NEW.year IS NULL
BEGIN
    SELECT RAISE(ABORT, 'NOT NULL constraint failed: financial_statement.year');
END
