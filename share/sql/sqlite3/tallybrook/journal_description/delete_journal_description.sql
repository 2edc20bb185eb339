DELETE FROM journal_description WHERE id = ?1
