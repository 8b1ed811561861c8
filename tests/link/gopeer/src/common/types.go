// Package common holds the records exchanged between the query agent and its
// companion, declared as the companion declares them.
package common

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

// A later form of the companion's record: more fields, of every kind, around
// the three this agent reads. A reader must skip what it does not know.
type Nested struct {
	Labels []string
	Self   *Nested
}

type MetricAgentDataV2 struct {
	Before  map[string][]int
	Type    uint8
	Deep    Nested
	Name    string
	Any     interface{}
	Value   string
	Weights [3]float64
	Flag    bool
	Delta   int64
	Blob    []byte
}

// A record whose Type has the wrong kind.
type WrongData struct {
	Type string
	Name string
}
