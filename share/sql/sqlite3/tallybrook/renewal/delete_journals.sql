DELETE FROM journal WHERE substr(date, 1, length(?1) + 1) = ?1 || '-'
