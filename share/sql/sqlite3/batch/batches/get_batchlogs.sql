SELECT batchlog.track_id AS track_id, batchlog.created_at AS created_at,
    batchtrack.path AS path, batchtrack.port AS port,
    batchlog.status AS status, batchlog.message AS message
FROM batchlog LEFT JOIN batchtrack ON batchtrack.id = batchlog.track_id
ORDER BY batchlog.id
