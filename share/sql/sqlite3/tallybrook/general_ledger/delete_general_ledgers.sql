DELETE FROM general_ledger WHERE created_at = ?1
