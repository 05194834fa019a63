# kiv's job as a user might write it in awk, for comparison.
function rozklad(x,    t, d) {
	t = 0
	while (x != 0) {
		d = x % 10
		t += d * d
		x = int(x / 10)
	}
	return t
}
BEGIN { RS = "[ \t\r\n\v\f]+" }
NR == 1 { c = $1; ii = 1; if (ii == c) exit; next }
{
	a = $1; b = a
	print a; fflush()
	check = 0
	while (!check) {
		if (a == 1 || a == 4) { k = a; check = 1; print "" }
		a = rozklad(a)
		print a
	}
	print b " | " k >> "kiv_odp.txt"; fflush("kiv_odp.txt")
	if (++ii == c) exit
}
