SELECT id, user, path, port, args
FROM batchtrack
ORDER BY id
