INSERT INTO batchlog (track_id, status, message)
VALUES (?1, ?2, ?3)
