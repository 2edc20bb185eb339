INSERT INTO batchtrack (user, path, port, args)
VALUES (?1, ?2, ?3, ?4)
