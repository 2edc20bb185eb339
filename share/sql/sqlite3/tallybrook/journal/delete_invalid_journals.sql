DELETE FROM journal WHERE substr(date, 1, 4) = ?1 AND valid = 0
