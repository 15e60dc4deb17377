#!/bin/sh
# The library's export list, exactly: every exported name has an allowed prefix or is one of the
# named helpers, the exported qivra_* names are exactly the 139 functions the public header
# declares, the modules' entry points are there, and no internal helper leaks. Given the library of
# the other width's build too, both export exactly the same names.
# Usage: library_exports_check.sh <libqivra_lumora.so> <qivra.h> [<other width's libqivra_lumora.so>]
set -eu
lib=$1
header=$2
other=${3:-}
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
status=0
fail() { echo "exports: $*" >&2; status=1; }
# member NAME LIST: NAME is one of LIST's lines (no process per question: hundreds are asked).
member() { case "
$2
" in *"
$1
"*) return 0 ;; esac; return 1; }

if [ -n "$other" ]; then
  theirs=$(nm -D --defined-only "$other" | awk '{print $3}' | sort -u)
  only_here=$(printf '%s\n' $exports | grep -vxF "$theirs" || true)
  only_there=$(printf '%s\n' $theirs | grep -vxF "$exports" || true)
  [ -z "$only_here$only_there" ] ||
    fail "the two widths' libraries export different names; only in $lib:" $only_here "; only in $other:" $only_there
fi

for name in $exports; do
  case $name in
    qivra_*|sif_*|transport_*|prp_*|zvp_*|etp_*|zozo_*|platmod_*|tracker_*|lmsp_*) ;;
    string_from_prp_error_enum|discovery_enumerate_devices|transform_position|internal_lmsp_log) ;;
    flatbuf_device_readiness_from_lmsp_device_readiness|flatbuf_config_tool_from_lmsp_config_tool) ;;
    flatbuffer_user_presence_status_from_lmsp_user_presence_status) ;;
    *) fail "unexpected export $name" ;;
  esac
done

declared=$(grep -o '\bqivra_[a-z0-9_]*(' "$header" | tr -d '(' | sort -u)
for name in $(printf '%s\n' $exports | grep '^qivra_' || true); do
  member "$name" "$declared" || fail "$name is exported but not in the public header"
done

for name in qivra_error_message qivra_get_api_version qivra_api_create qivra_api_destroy qivra_system_clock \
            prp_serialize transport_client_create zvp_parser_create sif_context_create \
            prp_client_enumerate_devices prp_client_create prp_client_timesync string_from_prp_error_enum \
            discovery_enumerate_devices qivra_enumerate_local_device_urls qivra_enumerate_local_device_urls_ex \
            qivra_gaze_data_subscribe qivra_gaze_data_unsubscribe qivra_digital_syncport_subscribe \
            qivra_digital_syncport_unsubscribe qivra_timesync qivra_enumerate_illumination_modes \
            qivra_set_illumination_mode qivra_get_illumination_mode qivra_enumerate_face_types qivra_set_face_type \
            qivra_get_face_type qivra_calibration_start qivra_calibration_stop qivra_calibration_collect_data_2d \
            qivra_calibration_collect_data_3d qivra_calibration_discard_data_2d qivra_calibration_discard_data_3d \
            qivra_calibration_clear qivra_calibration_compute_and_apply qivra_calibration_retrieve \
            qivra_calibration_apply qivra_calibration_collect_data_per_eye_2d qivra_calibration_discard_data_per_eye_2d \
            qivra_calibration_compute_and_apply_per_eye qivra_calibration_parse qivra_set_enabled_eye \
            lmsp_context_create lmsp_parse_message lmsp_request_initialize lmsp_response_command_stream_stop \
            qivra_get_enabled_eye qivra_get_display_area qivra_set_display_area qivra_get_geometry_mounting \
            qivra_calculate_display_area_basic qivra_get_device_name qivra_set_device_name \
            qivra_enumerate_output_frequencies qivra_set_output_frequency qivra_get_output_frequency; do
  member "$name" "$exports" || fail "$name is missing"
done

# The whole public interface: every function the header declares is exported.
count=0
for name in $declared; do
  count=$((count + 1))
  member "$name" "$exports" || fail "$name is declared in the public header but not exported"
done
[ "$count" -eq 139 ] || fail "the public header declares $count functions, not 139"

for name in qivra_error_from_prp_error_enum qivra_library_build; do
  member "$name" "$exports" && fail "$name must stay inside"
done
printf '%s\n' $exports | grep -E '^(internal_|device_|platform_|services_|_Z)' | grep -vx internal_lmsp_log |
  while read -r name; do echo "exports: internal $name leaks" >&2; exit 1; done || status=1

exit $status
