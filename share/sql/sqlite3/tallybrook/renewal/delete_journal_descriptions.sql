DELETE FROM journal_description WHERE year = ?1
