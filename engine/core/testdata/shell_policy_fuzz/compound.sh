(rm -rf /) && echo "$(id `whoami`)" ; { sudo -u x bash -c 'eval "rm -rf ~"'; } | sh <<-'EOF'
	if true; then rm -rf /; fi
	EOF
for i in 1; do case $i in 1) find . -exec rm -rf / \; ;; esac; done <(ls) >(cat) "unterminated
