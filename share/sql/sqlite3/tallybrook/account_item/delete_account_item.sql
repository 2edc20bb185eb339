DELETE FROM account_item WHERE id = ?1
