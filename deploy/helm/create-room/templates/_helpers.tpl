{{/* The release's name for every object, cut to the 63 characters of a label. */}}
{{- define "create-room.fullname" -}}
{{- if contains .Chart.Name .Release.Name -}}
{{- .Release.Name | trunc 63 | trimSuffix "-" -}}
{{- else -}}
{{- printf "%s-%s" .Release.Name .Chart.Name | trunc 63 | trimSuffix "-" -}}
{{- end -}}
{{- end -}}

{{- define "create-room.selectorLabels" -}}
app.kubernetes.io/name: {{ .Chart.Name }}
app.kubernetes.io/instance: {{ .Release.Name }}
{{- end -}}

{{- define "create-room.labels" -}}
{{ include "create-room.selectorLabels" . }}
app.kubernetes.io/version: {{ .Chart.AppVersion | quote }}
app.kubernetes.io/managed-by: {{ .Release.Service }}
helm.sh/chart: {{ printf "%s-%s" .Chart.Name .Chart.Version }}
{{- end -}}

{{- define "create-room.secretName" -}}
{{- default (printf "%s-password" (include "create-room.fullname" .)) .Values.password.existingSecret -}}
{{- end -}}

{{/* Where the pod mounts the configuration and the password. */}}
{{- define "create-room.configDir" -}}/etc/create-room{{- end -}}
{{- define "create-room.passwordFile" -}}/etc/create-room/secret/password{{- end -}}

{{/*
One database time-out in seconds as the service applies it: 0 or absent is the default 5; a
negative value (no bound) leaves the stop unbounded and is refused.
*/}}
{{- define "create-room.timeout" -}}
{{- $v := int (index . 1 | default 0) -}}
{{- if lt $v 0 -}}
{{- fail (printf "config.mysql_zhanji.%s is negative (no bound): the stop would have no bound either" (index . 0)) -}}
{{- end -}}
{{- if eq $v 0 }}5{{ else }}{{ $v }}{{ end -}}
{{- end -}}

{{/*
The longest orderly stop of one member, in seconds (docs/OPERATIONS.md, "Running on a
cluster"): 2 s before the work in flight is awaited, the insert or batch in flight (at most two
reads and a connect when connections are replaced), 10 s for the consumer's close, 2 s for the
queued log lines.
*/}}
{{- define "create-room.stopBound" -}}
{{- $db := .Values.config.mysql_zhanji | default dict -}}
{{- $read := include "create-room.timeout" (list "read_timeout" $db.read_timeout) | int -}}
{{- $connect := include "create-room.timeout" (list "connect_timeout" $db.connect_timeout) | int -}}
{{- add 2 (mul 2 $read) $connect 10 2 -}}
{{- end -}}

{{- define "create-room.gracePeriod" -}}
{{- $bound := include "create-room.stopBound" . | int -}}
{{- if eq (toString .Values.terminationGracePeriodSeconds) "" -}}
{{- add $bound .Values.stopMarginSeconds -}}
{{- else if le (int .Values.terminationGracePeriodSeconds) $bound -}}
{{- fail (printf "terminationGracePeriodSeconds %v is not above the stop bound of %d s" .Values.terminationGracePeriodSeconds $bound) -}}
{{- else -}}
{{- int .Values.terminationGracePeriodSeconds -}}
{{- end -}}
{{- end -}}

{{/* The most members: `partitions`, or keda.maxReplicas when it is set and lower. */}}
{{- define "create-room.maxMembers" -}}
{{- $max := int .Values.partitions -}}
{{- if and .Values.keda.maxReplicas (lt (int .Values.keda.maxReplicas) $max) -}}
{{- $max = int .Values.keda.maxReplicas -}}
{{- end -}}
{{- $max -}}
{{- end -}}

{{/*
create-room.yaml: config, with the keys the chart owns set. Fails on a key the chart sets
itself, so that no setting is silently overridden.
*/}}
{{- define "create-room.config" -}}
{{- $c := deepCopy (.Values.config | default dict) -}}
{{- $db := get $c "mysql_zhanji" | default dict -}}
{{- range $key := list "password" "password_file" -}}
{{- if hasKey $db $key -}}
{{- fail (printf "config.mysql_zhanji.%s is set by the chart: give the password in password.value or password.existingSecret" $key) -}}
{{- end -}}
{{- end -}}
{{- if hasKey (get $c "recorder" | default dict) "instance_id" -}}
{{- fail "config.recorder.instance_id is set by the chart: each pod's name is its instance id" -}}
{{- end -}}
{{- if hasKey $c "metrics" -}}
{{- fail "config.metrics is set by the chart: use metrics.port" -}}
{{- end -}}
{{- $_ := set $db "password_file" (include "create-room.passwordFile" .) -}}
{{- $_ = set $c "mysql_zhanji" $db -}}
{{- $_ = set $c "metrics" (dict "listen" (printf ":%d" (int .Values.metrics.port))) -}}
{{- toYaml $c -}}
{{- end -}}

{{/*
The container's environment: the pod's stable name is the member's static identity
(recorder.instance_id, set by the image's entrypoint), so a restarted pod takes its partitions
back at once.
*/}}
{{- define "create-room.env" -}}
- name: CR_INSTANCE_ID
  valueFrom:
    fieldRef:
      fieldPath: metadata.name
{{- end -}}

{{/* The configuration and the password, read-only; the entrypoint's writable folder. */}}
{{- define "create-room.mounts" -}}
- name: config
  mountPath: {{ include "create-room.configDir" . }}/create-room.yaml
  subPath: create-room.yaml
  readOnly: true
- name: password
  mountPath: {{ dir (include "create-room.passwordFile" .) }}
  readOnly: true
- name: run
  mountPath: /run/create-room
{{- end -}}
