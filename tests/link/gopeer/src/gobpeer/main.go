// gobpeer is the Go side of the typed record stream tests: it encodes and
// decodes with Go's own encoding/gob, and plays the companion on a socket.
//
//	gobpeer decode-samples          gob QuerySample stream on stdin -> JSON lines
//	gobpeer encode-samples          JSON lines -> gob QuerySample stream on stdout
//	gobpeer encode-data             JSON lines of MetricAgentData -> gob stream
//	gobpeer encode-data-v2          the same as records with more fields around them
//	gobpeer encode-wrong            a record whose Type field is a string
//	gobpeer encode-ints             a gob stream of ints (a stream of another type)
//	gobpeer listen PATH [DATA]      companion: accepts on a Unix socket, prints every
//	                                sample as a JSON line tagged with its connection
//	                                number; sends the JSON lines of file DATA as
//	                                MetricAgentData records on each connection
package main

import (
	"bufio"
	"common"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "gobpeer:", err)
	os.Exit(1)
}

func jsonLines(r io.Reader, each func([]byte)) {
	sc := bufio.NewScanner(r)
	sc.Buffer(make([]byte, 1<<20), 16<<20)
	for sc.Scan() {
		if len(sc.Bytes()) > 0 {
			each(sc.Bytes())
		}
	}
	if err := sc.Err(); err != nil {
		fail(err)
	}
}

var outMu sync.Mutex

func printSample(w *bufio.Writer, conn int, s *common.QuerySample) {
	b, err := json.Marshal(s)
	if err != nil {
		fail(err)
	}
	outMu.Lock()
	defer outMu.Unlock()
	if conn >= 0 {
		fmt.Fprintf(w, "%d ", conn)
	}
	w.Write(b)
	w.WriteByte('\n')
	w.Flush()
}

func main() {
	if len(os.Args) < 2 {
		fail(fmt.Errorf("usage: gobpeer MODE"))
	}
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	switch os.Args[1] {
	case "decode-samples":
		dec := gob.NewDecoder(os.Stdin)
		for {
			var s common.QuerySample
			if err := dec.Decode(&s); err == io.EOF {
				return
			} else if err != nil {
				out.Flush()
				fail(err)
			}
			printSample(out, -1, &s)
		}
	case "encode-samples":
		enc := gob.NewEncoder(out)
		jsonLines(os.Stdin, func(line []byte) {
			var s common.QuerySample
			if err := json.Unmarshal(line, &s); err != nil {
				fail(err)
			}
			if err := enc.Encode(&s); err != nil {
				fail(err)
			}
		})
	case "encode-data":
		enc := gob.NewEncoder(out)
		jsonLines(os.Stdin, func(line []byte) {
			var d common.MetricAgentData
			if err := json.Unmarshal(line, &d); err != nil {
				fail(err)
			}
			if err := enc.Encode(&d); err != nil {
				fail(err)
			}
		})
	case "encode-data-v2":
		gob.Register(common.RuleResult{})
		enc := gob.NewEncoder(out)
		jsonLines(os.Stdin, func(line []byte) {
			var d common.MetricAgentDataV2
			if err := json.Unmarshal(line, &d); err != nil {
				fail(err)
			}
			d.Before = map[string][]int{"a": {1, -2, 300}}
			d.Deep = common.Nested{Labels: []string{"x", "yz"}, Self: &common.Nested{Labels: []string{"w"}}}
			d.Any = common.RuleResult{Id: "r", Message: "m"}
			d.Weights = [3]float64{1.5, 0, -2}
			d.Flag = true
			d.Delta = -7
			d.Blob = []byte{0, 1, 2}
			if err := enc.Encode(&d); err != nil {
				fail(err)
			}
		})
	case "encode-wrong":
		enc := gob.NewEncoder(out)
		if err := enc.Encode(&common.WrongData{Type: "x", Name: "y"}); err != nil {
			fail(err)
		}
	case "encode-ints":
		enc := gob.NewEncoder(out)
		for i := 1; i <= 3; i++ {
			if err := enc.Encode(i); err != nil {
				fail(err)
			}
		}
	case "listen":
		listen(out)
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}

func listen(out *bufio.Writer) {
	if len(os.Args) < 3 {
		fail(fmt.Errorf("listen needs a path"))
	}
	var data []common.MetricAgentData
	if len(os.Args) > 3 {
		f, err := os.Open(os.Args[3])
		if err != nil {
			fail(err)
		}
		jsonLines(f, func(line []byte) {
			var d common.MetricAgentData
			if err := json.Unmarshal(line, &d); err != nil {
				fail(err)
			}
			data = append(data, d)
		})
		f.Close()
	}
	os.Remove(os.Args[2])
	l, err := net.Listen("unix", os.Args[2])
	if err != nil {
		fail(err)
	}
	outMu.Lock()
	fmt.Fprintln(out, "listening")
	out.Flush()
	outMu.Unlock()
	for n := 1; ; n++ {
		c, err := l.Accept()
		if err != nil {
			fail(err)
		}
		outMu.Lock()
		fmt.Fprintf(out, "%d connected\n", n)
		out.Flush()
		outMu.Unlock()
		go func(c net.Conn, n int) {
			defer c.Close()
			enc := gob.NewEncoder(c)
			for i := range data {
				if err := enc.Encode(&data[i]); err != nil {
					return
				}
			}
			dec := gob.NewDecoder(bufio.NewReader(c))
			for {
				var s common.QuerySample
				if err := dec.Decode(&s); err != nil {
					outMu.Lock()
					fmt.Fprintf(out, "%d end %v\n", n, err)
					out.Flush()
					outMu.Unlock()
					return
				}
				printSample(out, n, &s)
			}
		}(c, n)
	}
}
