-- Positions of the exactly-once recorder (recorder.delivery: exactly-once): for each consumer
-- group, topic and partition, the offset of the next message to record. Each batch's
-- transaction writes its rows and moves its partitions' positions, so a position always matches
-- the rows recorded. Safe to run again. The service's account needs SELECT, INSERT and UPDATE
-- on it. The table's name is recorder.offsets_table (default create_room_offsets).

CREATE TABLE IF NOT EXISTS create_room_offsets (
  consumer_group  VARCHAR(255) NOT NULL,
  topic           VARCHAR(249) NOT NULL,
  kafka_partition INT          NOT NULL,
  next_offset     BIGINT       NOT NULL,
  updated_at      DATETIME(6)  NOT NULL,
  PRIMARY KEY (consumer_group, topic, kafka_partition)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
