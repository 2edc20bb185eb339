DELETE FROM account_item WHERE year = ?1
