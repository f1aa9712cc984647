
PID=$(ps aux | grep "[ ]-name s_1[ |,]" | awk '{print $2}');
if [[ "$PID" != "" ]]; then 
printf '\n\033[94mTavrinx\033[0m> %s\n' 'Powering off server';
	kill $PID 2>/dev/null; sleep 1; kill $PID 2>/dev/null; sleep 1; kill -9 $PID 2>/dev/null;
	for i in {1..120}; do [[ -z "$(ps aux | grep "[ ]-name s_1[ |,]")" ]] && break; sleep 0.5; done;
	[[ -z "$(ps aux | grep "[ ]-name s_1[ |,]")" ]] || taskFail "VM did not stop";
fi
nft delete element inet tavrinx fastpath "{ tap.s_1 }" 2>/dev/null || true;
printf '\n\033[94mTavrinx\033[0m> %s\n' 'Removing Network Interface';ip link set down dev "tap.s_1" 2>/dev/null;ip link delete "tap.s_1" 2>/dev/null;
printf '\n\033[94mTavrinx\033[0m> %s\n' 'Removing firewall rules';iptables -D INPUT -i tap.s_1 -j s_1 2> /dev/null;iptables -D FORWARD -i tap.s_1 -j s_1 2> /dev/null;iptables -D FORWARD -o tap.s_1 -j ACCEPT 2> /dev/null;ip6tables -D INPUT -i tap.s_1 -j s_1 2> /dev/null;ip6tables -D FORWARD -i tap.s_1 -j s_1 2> /dev/null;ip6tables -D FORWARD -o tap.s_1 -j ACCEPT 2> /dev/null;iptables -D s_1 -j MARK --set-mark 4 2>/dev/null;ip6tables -D s_1 -j MARK --set-mark 4 2>/dev/null;iptables -F s_1 2>/dev/null;iptables -X s_1 2>/dev/null;ip6tables -F s_1 2>/dev/null;ip6tables -X s_1 2>/dev/null;tc filter del dev eno1 protocol ip parent 1: prio 1 handle 4 fw 2>/dev/null;tc class del dev eno1 parent 1: classid 1:4 2>/dev/null;rmdir /sys/fs/cgroup/blkio/s_1 2>/dev/null;