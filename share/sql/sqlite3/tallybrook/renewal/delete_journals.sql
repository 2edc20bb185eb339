DELETE FROM journal WHERE date >= ?1 || '-' AND date < ?1 || '.'
