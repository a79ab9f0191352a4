-- Dead-letter table of create-room (configuration key recorder.dead_letter_table): one row per
-- message the service acknowledged without a create_room row, because its value does not
-- decode or the database refused the row's content. Safe to run again. To use another name,
-- change it here and in the configuration alike.
--
-- message_value holds the message's value byte for byte (LONGBLOB, never re-encoded), and
-- message_key its key (NULL when it had none); create-room-replay produces both back to a topic
-- unchanged. The unique key makes a redelivered message write no second row. Times are UTC.
-- The service needs INSERT and UPDATE on this table (a redelivered message's insert ends in a
-- no-op update); create-room-replay SELECT and UPDATE.

CREATE TABLE IF NOT EXISTS create_room_dead_letters (
  id              BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  consumer_group  VARCHAR(255) NOT NULL,
  topic           VARCHAR(255) NOT NULL,
  kafka_partition INT          NOT NULL,
  kafka_offset    BIGINT       NOT NULL,
  message_time    DATETIME(3)  NULL,        -- the message's timestamp; NULL when it had none
  message_key     LONGBLOB     NULL,
  message_value   LONGBLOB     NOT NULL,
  reason          ENUM('undecodable', 'refused') NOT NULL,
  error_text      TEXT         NOT NULL,    -- the decoding or the database's error
  written_at      DATETIME(3)  NOT NULL,    -- when the service wrote the row
  replayed        DATETIME(3)  NULL,        -- when create-room-replay produced it; NULL: not yet
  PRIMARY KEY (id),
  UNIQUE KEY message (consumer_group, topic, kafka_partition, kafka_offset),
  KEY reason_written (reason, written_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
